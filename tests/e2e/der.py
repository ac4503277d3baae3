"""DER (X.690) written by hand, for certificates with names no certificate
library would write: a NUL inside a DNS entry, IP entries of odd lengths.
Used by the certificate-name tests and by fuzz/make_seeds.py."""


def der(tag, contents):
    """One element: the tag byte, the definite length (short form below 128,
    else long form in as few bytes as it takes), then `contents`."""
    n = len(contents)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + contents


def seq(*parts):
    """A SEQUENCE of the given elements."""
    return der(0x30, b"".join(parts))


def rdn(oid, tag, value):
    """A relative distinguished name of one attribute: `oid` (its encoded
    bytes) and `value` as a string of ASN.1 type `tag`."""
    return der(0x31, seq(der(0x06, oid), der(tag, value)))


def dns_entry(name):
    """A subjectAltName dNSName entry with exactly these bytes."""
    return der(0x82, name)


def ip_entry(address):
    """A subjectAltName iPAddress entry with exactly these bytes."""
    return der(0x87, address)
