/*
 * Drives ConnectRace through a table of scripted addresses and checks the log of starts and
 * closes, which address won or failed, when the race ended and the cause. ScriptedCalls stands in
 * for the system: it finds each address's script through the address text, which the test sets to
 * the script's index, and moves a fake clock only when the race waits, so every time in the table
 * is exact. Each case gets a fresh ScriptedCalls, runs one race to its deadline, then compares the
 * results and which sockets were left open.
 */
#include "net/connect_race.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillrelay::net {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Families as the race sees them: only equal or not.
constexpr int kV6 = 10;
constexpr int kV4 = 2;

// Error codes of the script, and the texts its ErrorText gives them.
constexpr int kRefusedCode = 111;
constexpr int kNoFamilyCode = 97;

// Only kConnects and kRefuses have a finish time of their own (see Finish); kSilent ends only when
// a limit of the race runs out, and kBusy only when a repeated StartConnect finds its `ms` gone.
enum class Kind {
  kConnects,  // after `ms` (0: connect itself succeeds)
  kRefuses,   // after `ms` (0: connect itself fails)
  kSilent,    // never answers
  kNoSocket,  // socket() fails
  kBusy,      // connect asks to be tried again for `ms`, then succeeds
};

// `label` names the address in the event log and in each case's expected result; `ms` is read only
// by the kinds that take a time.
struct Script {
  int family;
  const char* label;
  Kind kind;
  int ms = 0;
};

// Socket calls over a clock that moves only when the race waits: each
// wait jumps to the next scripted event or to the end of its limit.
// Records when each connect starts and each socket is closed.
class ScriptedCalls : public ConnectCalls {
 public:
  explicit ScriptedCalls(const std::vector<Script>& scripts) : scripts_(scripts) {}

  Clock::time_point Now() override { return now_; }

  // A kNoSocket address fails before any socket exists, so it logs "no socket" and never a start
  // or close; every other address gets a new handle, stored with the clock at its opening, from
  // which `ms` is counted.
  bool OpenSocket(const sys::Address& to, sys::Handle* out, int* code) override {
    const Script& s = ScriptOf(to);
    if (s.kind == Kind::kNoSocket) {
      Log(std::string("no socket ") + s.label);
      *code = kNoFamilyCode;
      return false;
    }
    const sys::Handle h = next_handle_++;
    sockets_[h] = Socket{&s, now_};
    open_.insert(h);
    *out = h;
    return true;
  }

  sys::Outcome StartConnect(sys::Handle socket, const sys::Address&, bool* retry_shortly,
                            int* code) override {
    Socket& sock = sockets_.at(socket);
    const Script& s = *sock.script;
    // For a kBusy socket the race calls again until it is done, so only the first call logs a
    // start.
    if (!sock.started) Log(std::string("start ") + s.label);
    sock.started = true;
    switch (s.kind) {
      case Kind::kConnects:
        // With `ms` 0 the connect settles inside this call and the race never waits, as in "won a4
        // at 0".
        if (s.ms == 0) return sys::Outcome::kDone;
        break;
      case Kind::kRefuses:
        if (s.ms == 0) {
          *code = kRefusedCode;
          return sys::Outcome::kFailed;
        }
        break;
      case Kind::kBusy:
        // Counted from OpenSocket: with `ms` 25, every call before 25 ms sets retry_shortly and
        // blocks; the table's "won u at 30" is the first retry that found 25 ms gone.
        if (now_ - sock.opened >= milliseconds(s.ms)) return sys::Outcome::kDone;
        *retry_shortly = true;
        break;
      case Kind::kSilent:
      case Kind::kNoSocket:
        break;
    }
    return sys::Outcome::kWouldBlock;
  }

  // Jumps the clock to the earliest finish among the waited sockets, or to now + limit if that
  // comes sooner, and reports only sockets due by then. Example: a6 silent and a4 opened at 300
  // connecting after 20 ms: the clock jumps to 320, a4 is kReady and a6 stays kNotYet.
  bool WaitConnects(std::vector<sys::ConnectWait>* waits, microseconds limit, int*) override {
    // Bounds the number of waits, so a race that never ends fails the case instead of hanging.
    if (++waits_ > 10000) {
      ADD_FAILURE() << "the race keeps waiting";
      return false;
    }
    Clock::time_point earliest = Clock::time_point::max();
    for (const sys::ConnectWait& w : *waits) {
      EXPECT_EQ(open_.count(w.socket), 1u) << "waits on a closed socket";
      earliest = std::min(earliest, Finish(w.socket));
    }
    // The script takes a negative limit as none; with nothing due to finish, such a wait could
    // never return, so it fails instead.
    if (limit.count() < 0 && earliest == Clock::time_point::max()) {
      ADD_FAILURE() << "a wait without limit that nothing ends";
      return false;
    }
    const Clock::time_point horizon = limit.count() < 0 ? Clock::time_point::max() : now_ + limit;
    // Nothing is due within the limit: all of it passes, as when a silent address's share runs
    // out, and every socket stays kNotYet.
    if (earliest > horizon) {
      now_ = horizon;
      for (sys::ConnectWait& w : *waits) w.ready = sys::Ready::kNotYet;
      return true;
    }
    now_ = earliest;
    for (sys::ConnectWait& w : *waits) {
      w.ready = sys::Ready::kNotYet;
      if (Finish(w.socket) > now_) continue;
      // Any other socket finishing here is a kRefuses, whose failure carries kRefusedCode, the
      // "connect: refused" of the causes.
      if (sockets_.at(w.socket).script->kind == Kind::kConnects) {
        w.ready = sys::Ready::kReady;
      } else {
        w.ready = sys::Ready::kFailed;
        w.code = kRefusedCode;
      }
    }
    return true;
  }

  // Closing a handle twice or one never opened fails the case; the close is logged at the clock's
  // current time.
  void CloseSocket(sys::Handle socket) override {
    EXPECT_EQ(open_.erase(socket), 1u) << "closed twice or never opened";
    Log(std::string("close ") + sockets_.at(socket).script->label);
  }

  std::string ErrorText(int code) override {
    if (code == kRefusedCode) return "refused";
    if (code == kNoFamilyCode) return "no such family";
    return "code " + std::to_string(code);
  }

  static Clock::time_point Start() { return Clock::time_point() + std::chrono::hours(1); }
  // Milliseconds since the start, for the record.
  std::string At() const {
    return std::to_string(std::chrono::duration_cast<milliseconds>(now_ - Start()).count());
  }
  const std::vector<std::string>& events() const { return events_; }
  const std::set<sys::Handle>& open() const { return open_; }
  const char* LabelOf(sys::Handle h) const { return sockets_.at(h).script->label; }

 private:
  struct Socket {
    const Script* script = nullptr;
    Clock::time_point opened;
    bool started = false;
  };

  // The test loop writes each address's index into its bytes, so the number parsed here picks that
  // address's script.
  const Script& ScriptOf(const sys::Address& to) const { return scripts_.at(std::stoul(to.bytes)); }

  // When a connect in progress ends by itself.
  Clock::time_point Finish(sys::Handle h) const {
    // A fixed time after the open: kConnects with `ms` 300 opened at 0 finishes at 300; the other
    // kinds get time_point::max, never.
    const Socket& sock = sockets_.at(h);
    const Kind kind = sock.script->kind;
    if (kind != Kind::kConnects && kind != Kind::kRefuses) return Clock::time_point::max();
    return sock.opened + milliseconds(sock.script->ms);
  }

  void Log(const std::string& what) { events_.push_back(At() + " " + what); }

  // A reference: the case's script vector must outlive this object, as it does in the test loop.
  const std::vector<Script>& scripts_;
  Clock::time_point now_ = Start();
  sys::Handle next_handle_ = 100;
  std::map<sys::Handle, Socket> sockets_;
  std::set<sys::Handle> open_;
  std::vector<std::string> events_;
  int waits_ = 0;
};

TEST(ConnectRaceTest, ScriptedOutcomes) {
  struct Case {
    const char* name;
    std::vector<Script> addresses;
    // Milliseconds from Start() to the deadline; 0 puts it at the current time, so nothing is
    // opened.
    int stage_ms;
    std::vector<std::string> events;
    std::string result;  // "won <label> at <ms>" or "<label> at <ms>: <cause>"
  };
  // Shares traced: with 15000 ms and three v4 addresses, a4 gets 15000/3 = 5000 and b4 then
  // 10000/2 = 5000; with 5000 ms and four, 1250 is raised to the 2000 floor, so a4 and b4 run 2000
  // each and c4 is cut by the deadline at 5000. A fallback counts from its own start: a4 starting
  // at 300 has 14700 left for two addresses, so it closes at 300 + 7350 = 7650.
  const Case cases[] = {
      // One family.
      {"one address, connects at once",
       {{kV4, "a4", Kind::kConnects}},
       15000,
       {"0 start a4"},
       "won a4 at 0"},
      {"one address, refused at once",
       {{kV4, "a4", Kind::kRefuses}},
       15000,
       {"0 start a4", "0 close a4"},
       "a4 at 0: connect: refused"},
      {"one address, refused later",
       {{kV4, "a4", Kind::kRefuses, 40}},
       15000,
       {"0 start a4", "40 close a4"},
       "a4 at 40: connect: refused"},
      {"one address, silent until the deadline",
       {{kV6, "a6", Kind::kSilent}},
       15000,
       {"0 start a6", "15000 close a6"},
       "a6 at 15000: i/o timeout"},
      {"one address, connects after a delay",
       {{kV6, "a6", Kind::kConnects, 1200}},
       15000,
       {"0 start a6"},
       "won a6 at 1200"},
      {"silent, then one that connects: the first gets half the time",
       {{kV4, "a4", Kind::kSilent}, {kV4, "b4", Kind::kConnects, 50}},
       15000,
       {"0 start a4", "7500 close a4", "7500 start b4"},
       "won b4 at 7550"},
      {"two silent, then refused: the first failure is reported",
       {{kV4, "a4", Kind::kSilent}, {kV4, "b4", Kind::kSilent}, {kV4, "c4", Kind::kRefuses}},
       15000,
       {"0 start a4", "5000 close a4", "5000 start b4", "10000 close b4", "10000 start c4",
        "10000 close c4"},
       "a4 at 10000: i/o timeout"},
      {"never under two seconds; the deadline stops the rest",
       {{kV4, "a4", Kind::kSilent},
        {kV4, "b4", Kind::kSilent},
        {kV4, "c4", Kind::kSilent},
        {kV4, "d4", Kind::kConnects}},
       5000,
       {"0 start a4", "2000 close a4", "2000 start b4", "4000 close b4", "4000 start c4",
        "5000 close c4"},
       "c4 at 5000: i/o timeout"},
      {"refused, then silent: time ran out, and says so",
       {{kV4, "a4", Kind::kRefuses}, {kV4, "b4", Kind::kSilent}},
       15000,
       {"0 start a4", "0 close a4", "0 start b4", "15000 close b4"},
       "b4 at 15000: i/o timeout"},
      {"a full Unix-domain backlog is tried again",
       {{1, "u", Kind::kBusy, 25}},
       15000,
       {"0 start u"},
       "won u at 30"},
      {"deadline already passed: nothing is opened",
       {{kV4, "a4", Kind::kConnects}},
       0,
       {},
       "a4 at 0: i/o timeout"},

      // Two families.
      {"silent IPv6: IPv4 starts after 300 ms and wins",
       {{kV6, "a6", Kind::kSilent}, {kV4, "a4", Kind::kConnects}},
       15000,
       {"0 start a6", "300 start a4", "300 close a6"},
       "won a4 at 300"},
      {"silent IPv6, IPv4 connects after a delay",
       {{kV6, "a6", Kind::kSilent}, {kV4, "a4", Kind::kConnects, 20}},
       15000,
       {"0 start a6", "300 start a4", "320 close a6"},
       "won a4 at 320"},
      {"refused IPv6: IPv4 starts at once",
       {{kV6, "a6", Kind::kRefuses}, {kV4, "a4", Kind::kConnects}},
       15000,
       {"0 start a6", "0 close a6", "0 start a4"},
       "won a4 at 0"},
      {"IPv6 refused after 100 ms: IPv4 starts then, not at 300",
       {{kV6, "a6", Kind::kRefuses, 100}, {kV4, "a4", Kind::kConnects, 5}},
       15000,
       {"0 start a6", "100 close a6", "100 start a4"},
       "won a4 at 105"},
      {"IPv6 connects within the delay: IPv4 is never tried",
       {{kV6, "a6", Kind::kConnects, 100}, {kV4, "a4", Kind::kConnects}},
       15000,
       {"0 start a6"},
       "won a6 at 100"},
      {"IPv6 connects first though IPv4 raced",
       {{kV6, "a6", Kind::kConnects, 500}, {kV4, "a4", Kind::kSilent}},
       15000,
       {"0 start a6", "300 start a4", "500 close a4"},
       "won a6 at 500"},
      {"IPv4 connects first though it started later",
       {{kV6, "a6", Kind::kConnects, 500}, {kV4, "a4", Kind::kConnects, 100}},
       15000,
       {"0 start a6", "300 start a4", "400 close a6"},
       "won a4 at 400"},
      {"IPv4 first in the resolver's order is the primary",
       {{kV4, "a4", Kind::kSilent}, {kV6, "a6", Kind::kConnects, 10}},
       15000,
       {"0 start a4", "300 start a6", "310 close a4"},
       "won a6 at 310"},
      {"both silent: the primary's time-out",
       {{kV6, "a6", Kind::kSilent}, {kV4, "a4", Kind::kSilent}},
       15000,
       {"0 start a6", "300 start a4", "15000 close a6", "15000 close a4"},
       "a6 at 15000: i/o timeout"},
      {"both refused: the primary's refusal",
       {{kV6, "a6", Kind::kRefuses}, {kV4, "a4", Kind::kRefuses}},
       15000,
       {"0 start a6", "0 close a6", "0 start a4", "0 close a4"},
       "a6 at 0: connect: refused"},
      {"silent IPv6, refused IPv4: time ran out on IPv6",
       {{kV6, "a6", Kind::kSilent}, {kV4, "a4", Kind::kRefuses}},
       15000,
       {"0 start a6", "300 start a4", "300 close a4", "15000 close a6"},
       "a6 at 15000: i/o timeout"},
      {"refused IPv6, silent IPv4: time ran out on IPv4",
       {{kV6, "a6", Kind::kRefuses}, {kV4, "a4", Kind::kSilent}},
       15000,
       {"0 start a6", "0 close a6", "0 start a4", "15000 close a4"},
       "a4 at 15000: i/o timeout"},
      {"no IPv6 socket: IPv4 at once",
       {{kV6, "a6", Kind::kNoSocket}, {kV4, "a4", Kind::kConnects}},
       15000,
       {"0 no socket a6", "0 start a4"},
       "won a4 at 0"},
      {"no IPv6 socket, IPv4 refused: the primary's cause",
       {{kV6, "a6", Kind::kNoSocket}, {kV4, "a4", Kind::kRefuses}},
       15000,
       {"0 no socket a6", "0 start a4", "0 close a4"},
       "a6 at 0: socket: no such family"},
      {"each family in turn within itself, racing the other",
       {{kV6, "a6", Kind::kSilent},
        {kV4, "a4", Kind::kSilent},
        {kV6, "b6", Kind::kConnects},
        {kV4, "b4", Kind::kConnects}},
       15000,
       {"0 start a6", "300 start a4", "7500 close a6", "7500 start b6", "7500 close a4"},
       "won b6 at 7500"},
      {"the fallback's share is its own time left",
       {{kV6, "a6", Kind::kSilent}, {kV4, "a4", Kind::kSilent}, {kV4, "b4", Kind::kConnects}},
       15000,
       {"0 start a6", "300 start a4", "7650 close a4", "7650 start b4", "7650 close a6"},
       "won b4 at 7650"},
      {"deadline before the fallback's turn: it is never started",
       {{kV6, "a6", Kind::kSilent}, {kV4, "a4", Kind::kConnects}},
       200,
       {"0 start a6", "200 close a6"},
       "a6 at 200: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sys::Address> addresses;
    for (size_t i = 0; i < c.addresses.size(); ++i) {
      // The address text is the case index, which ScriptOf parses back; only the family differs
      // between addresses.
      addresses.push_back({c.addresses[i].family, 1, 6, std::to_string(i)});
    }
    ScriptedCalls calls(c.addresses);
    sys::Handle socket = sys::kNoSocket;
    // Out of range, so the ASSERT_LT below fails if the race never sets *chosen.
    size_t chosen = 99;
    Error err = ConnectRace(addresses, ScriptedCalls::Start() + milliseconds(c.stage_ms), calls,
                            &socket, &chosen);
    ASSERT_LT(chosen, c.addresses.size());
    const std::string label = c.addresses[chosen].label;
    if (err.ok()) {
      // At() after the race is when it ended, since only its waits moved the clock.
      EXPECT_EQ("won " + label + " at " + calls.At(), c.result);
      // The winner alone stays open: every loser was closed.
      EXPECT_EQ(calls.open(), std::set<sys::Handle>{socket});
      EXPECT_EQ(calls.LabelOf(socket), label);
    } else {
      EXPECT_EQ(label + " at " + calls.At() + ": " + err.text(), c.result);
      // A failed race must have closed every socket it opened, the failing one included.
      EXPECT_TRUE(calls.open().empty());
    }
    // The log also checks order: in "refused IPv6" cases a6's close comes before a4's start in the
    // same millisecond, showing the fallback began on the failure and not after the delay.
    EXPECT_EQ(calls.events(), c.events);
  }
}

}  // namespace
}  // namespace quillrelay::net
