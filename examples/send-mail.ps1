# Sends one message through quillrelay.exe in password mode and acts on the
# outcome: exit status 0 means the server took the message; otherwise the
# reason is the line this run added to quillrelay.log.
# Not run in CI (no PowerShell on the build machines); Windows PowerShell
# 5.1 and PowerShell 7.
#
#   $env:QUILLRELAY_PASSWORD = Read-Host 'SMTP password'
#   .\send-mail.ps1 -Server smtp.example.com -Port 587 -From me@example.com `
#       -To you@example.com -Subject Report -Body 'Attached.' -Files C:\reports\r.pdf
param(
    [Parameter(Mandatory)] [string] $Server,
    [Parameter(Mandatory)] [int] $Port,
    [Parameter(Mandatory)] [string] $From,
    [Parameter(Mandatory)] [string] $To,
    [string] $Subject = '',
    [string] $Body = '',
    [string[]] $Files = @(),
    [string] $User = $From,
    [switch] $NoLogin,   # for a server that takes mail without AUTH
    [switch] $Ssl,       # TLS from the first byte (port 465)
    [string] $Program = 'quillrelay.exe',
    [string] $WorkDir = (Get-Location).Path   # where the run log lives
)
$ErrorActionPreference = 'Stop'
if (-not $env:QUILLRELAY_PASSWORD) { throw 'Set QUILLRELAY_PASSWORD to the SMTP password.' }

$request = [ordered]@{
    server = $Server; port = $Port; oauth = $false; ssl = [bool]$Ssl; login = -not $NoLogin
    user = $User; pass = $env:QUILLRELAY_PASSWORD
    from = $From; to = $To; subject = $Subject; body = $Body
    files = @($Files | ForEach-Object { (Resolve-Path -LiteralPath $_).Path })
}
$json = ConvertTo-Json -InputObject $request -Compress
$argument = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($json))

$log = Join-Path $WorkDir 'quillrelay.log'
$before = 0
if (Test-Path -LiteralPath $log) { $before = (Get-Item -LiteralPath $log).Length }

# Standard error is left to the console: it repeats the run-log line.
Push-Location -LiteralPath $WorkDir
try { $output = & $Program $argument } finally { Pop-Location }
$status = $LASTEXITCODE

if ($status -eq 0) {
    Write-Output "sent: $output"
    exit 0
}
$added = ''
if (Test-Path -LiteralPath $log) {
    $bytes = [IO.File]::ReadAllBytes($log)
    $added = [Text.Encoding]::UTF8.GetString($bytes, $before, $bytes.Length - $before)
}
[Console]::Error.WriteLine("not sent (status $status): $($added.TrimEnd())")
exit 1
