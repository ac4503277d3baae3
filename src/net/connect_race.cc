/*
 * Connects to the first of several addresses that accepts, racing two lanes. One lane holds the
 * addresses of the first address's family, tried in order; the other holds the rest, which may
 * start only after kFallbackDelay or once the first lane has run dry. Race::Run loops: Advance
 * starts each lane's next address until one is pending, then one WaitConnects covers every pending
 * socket, bounded by the earliest share end, retry time or fallback opening, and its results end,
 * retry or time out attempts. The first connect to complete wins and all other pending sockets are
 * closed; if all fail, one recorded failure becomes the error. ConnectCalls carries every system
 * call and the clock, and SystemCalls routes them to sys and os.
 */
#include "net/connect_race.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "os/system_error.h"

namespace quillrelay::net {
namespace {

using Clock = std::chrono::steady_clock;

// The cause given to an attempt whose share ran out, and to the address reached when the overall
// deadline has passed.
constexpr char kTimeout[] = "i/o timeout";
// A full Unix-domain backlog gives no event to wait for (StartConnect).
constexpr std::chrono::milliseconds kRetryPause(10);

class SystemCalls : public ConnectCalls {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  bool OpenSocket(const sys::Address& to, sys::Handle* out, int* code) override {
    return sys::OpenSocket(to, out, code);
  }
  sys::Outcome StartConnect(sys::Handle socket, const sys::Address& to, bool* retry_shortly,
                            int* code) override {
    return sys::StartConnect(socket, to, retry_shortly, code);
  }
  bool WaitConnects(std::vector<sys::ConnectWait>* waits, std::chrono::microseconds limit,
                    int* code) override {
    // With nothing to wait on (only attempts that must call connect again), the wait is just a
    // sleep until the limit; a negative limit returns at once.
    if (!waits->empty()) return sys::WaitConnects(waits, limit, code);
    if (limit.count() > 0) std::this_thread::sleep_for(limit);
    return true;
  }
  void CloseSocket(sys::Handle socket) override { sys::CloseSocket(socket); }
  std::string ErrorText(int code) override { return os::SystemErrorText(code); }
};

// An address that failed and the text reported for it.
struct Failure {
  size_t index = 0;
  std::string cause;
};

// One connect under way.
struct Attempt {
  size_t index = 0;
  sys::Handle socket = sys::kNoSocket;
  Deadline until;      // its share of the time ends
  bool retry = false;  // connect to be called again at retry_at
  Clock::time_point retry_at;
};

// The addresses of one family, tried one after another.
struct Lane {
  std::vector<size_t> order;
  size_t next = 0;
  std::optional<Attempt> pending;
  std::optional<Failure> first_failure;
  std::optional<Failure> ran_out;  // pending or untried when the deadline passed
  bool done() const { return !pending && next == order.size(); }
};

class Race {
 public:
  Race(const std::vector<sys::Address>& addresses, Deadline deadline, ConnectCalls& calls)
      : addresses_(addresses), deadline_(deadline), calls_(calls) {
    // The first address's family decides the primary lane, so addresses must hold at least one;
    // every address keeps its relative order within its lane.
    const int primary_family = addresses.front().family;
    for (size_t i = 0; i < addresses.size(); ++i) {
      (addresses[i].family == primary_family ? primary_ : fallback_).order.push_back(i);
    }
  }

  // Closes whatever is still pending; Won clears the winner's pending first, so the socket handed
  // out stays open.
  ~Race() {
    for (Lane* lane : {&primary_, &fallback_}) {
      if (lane->pending) calls_.CloseSocket(lane->pending->socket);
    }
  }

  Error Run(sys::Handle* socket, size_t* chosen) {
    const Clock::time_point start = calls_.Now();
    const Clock::time_point fallback_opens = start + kFallbackDelay;
    for (;;) {
      Clock::time_point now = calls_.Now();
      if (Advance(primary_, now)) return Won(socket, chosen);
      // RFC 8305 section 5: the next attempt starts early when the earlier
      // ones have all failed.
      const bool fallback_open = now >= fallback_opens || primary_.done();
      if (fallback_open && Advance(fallback_, now)) return Won(socket, chosen);
      if (primary_.done() && fallback_.done()) return Lost(chosen);

      // Until the next thing that can happen: a connect finishing, a share
      // running out, a retry, the fallback's turn.
      Clock::time_point wake = Clock::time_point::max();
      // Filled in primary-then-fallback order, only for attempts not waiting on a retry; the loop
      // below walks the lanes in the same order with nothing changed between, so waits[w] lines up
      // with each lane.
      std::vector<sys::ConnectWait> waits;
      for (const Lane* lane : {&primary_, &fallback_}) {
        if (!lane->pending) continue;
        const Attempt& a = *lane->pending;
        wake = std::min(wake, a.until);
        if (a.retry) {
          wake = std::min(wake, a.retry_at);
        } else {
          waits.push_back({a.socket});
        }
      }
      // While the fallback is held back, its opening time is also a wake-up, so it starts on time
      // even while the primary's connect hangs.
      if (!fallback_open && !fallback_.done()) wake = std::min(wake, fallback_opens);
      std::chrono::microseconds limit(-1);
      if (wake != Clock::time_point::max()) {
        // Rounded up and held at zero, so a wake time already past becomes a poll rather than a
        // negative wait; limit stays -1 when nothing bounds the wait.
        limit = std::max(std::chrono::microseconds(0),
                         std::chrono::ceil<std::chrono::microseconds>(wake - now));
      }
      int code = 0;
      const bool waited = calls_.WaitConnects(&waits, limit, &code);
      now = calls_.Now();
      size_t w = 0;
      for (Lane* lane : {&primary_, &fallback_}) {
        if (!lane->pending) continue;
        if (lane->pending->retry) {
          if (now >= lane->pending->retry_at && Restart(*lane, now)) return Won(socket, chosen);
        } else {
          const sys::ConnectWait& done = waits[w++];
          // The wait call itself failed: each attempt that was waited on ends with that call's
          // error.
          if (!waited) {
            Fail(*lane, "connect: " + calls_.ErrorText(code));
            continue;
          }
          if (done.ready == sys::Ready::kReady) {
            winner_ = lane;
            return Won(socket, chosen);
          }
          if (done.ready == sys::Ready::kFailed) {
            Fail(*lane, "connect: " + calls_.ErrorText(done.code));
            continue;
          }
        }
        // A connect still neither ready nor failed ends once its share is over, even when the wait
        // returned for the other lane.
        if (lane->pending && now >= lane->pending->until) TimedOut(*lane, now);
      }
    }
  }

 private:
  bool Expired(Clock::time_point now) const { return deadline_ != kNoDeadline && now >= deadline_; }

  // Starts the lane's next addresses until one is under way or connected
  // (true), or none is left.
  bool Advance(Lane& lane, Clock::time_point now) {
    while (!lane.pending && lane.next < lane.order.size()) {
      const size_t index = lane.order[lane.next++];
      if (Expired(now)) {
        lane.ran_out = Failure{index, kTimeout};
        lane.next = lane.order.size();
        return false;
      }
      sys::Handle socket = sys::kNoSocket;
      int code = 0;
      if (!calls_.OpenSocket(addresses_[index], &socket, &code)) {
        Record(lane, index, "socket: " + calls_.ErrorText(code));
        continue;
      }
      // Counts this address too, since next was already advanced: the first of three addresses in
      // a lane gets left = 3.
      const size_t left = lane.order.size() - lane.next + 1;
      lane.pending = Attempt{index, socket, ShareEnd(now, left), false, now};
      if (Restart(lane, now)) return true;
    }
    return false;
  }

  // Calls connect for the lane's pending attempt: true when it connected
  // at once; a refusal ends the attempt.
  bool Restart(Lane& lane, Clock::time_point now) {
    Attempt& a = *lane.pending;
    bool retry_shortly = false;
    int code = 0;
    switch (calls_.StartConnect(a.socket, addresses_[a.index], &retry_shortly, &code)) {
      case sys::Outcome::kDone:
        winner_ = &lane;
        return true;
      case sys::Outcome::kFailed:
        Fail(lane, "connect: " + calls_.ErrorText(code));
        return false;
      case sys::Outcome::kWouldBlock:
        // retry_shortly means no readiness event will come, so connect is called again after
        // kRetryPause instead of waiting on the socket.
        a.retry = retry_shortly;
        a.retry_at = now + kRetryPause;
        return false;
    }
    return false;
  }

  // When an attempt started at `now` with `left` addresses of its family
  // still to try (itself included) must give way.
  Deadline ShareEnd(Clock::time_point now, size_t left) const {
    // For example, 3 s to the deadline and left = 3 give a 1 s share unless kLeastAttemptTime is
    // longer; a share reaching past the deadline is cut to the deadline itself.
    if (deadline_ == kNoDeadline) return kNoDeadline;
    const auto share = std::max<Clock::duration>(kLeastAttemptTime,
                                                 (deadline_ - now) / static_cast<Clock::rep>(left));
    return deadline_ - now <= share ? deadline_ : now + share;
  }

  void Record(Lane& lane, size_t index, std::string cause) {
    // Only the lane's first failure is kept, so later addresses never replace the cause Lost may
    // report.
    if (!lane.first_failure) lane.first_failure = Failure{index, std::move(cause)};
  }

  // Ends the pending attempt with `cause`, closing its socket.
  void Fail(Lane& lane, std::string cause) {
    calls_.CloseSocket(lane.pending->socket);
    Record(lane, lane.pending->index, std::move(cause));
    lane.pending.reset();
  }

  void TimedOut(Lane& lane, Clock::time_point now) {
    // Past the overall deadline the rest of the lane is dropped and this address is marked as
    // having run out; otherwise only this share ended, and Advance moves on to the lane's next
    // address.
    if (Expired(now)) {
      lane.ran_out = Failure{lane.pending->index, kTimeout};
      lane.next = lane.order.size();
    }
    Fail(lane, kTimeout);
  }

  Error Won(sys::Handle* socket, size_t* chosen) {
    *socket = winner_->pending->socket;
    *chosen = winner_->pending->index;
    // Cleared so the loop below and the destructor leave the handed-out socket open.
    winner_->pending.reset();
    for (Lane* lane : {&primary_, &fallback_}) {
      if (lane->pending) {
        calls_.CloseSocket(lane->pending->socket);
        lane->pending.reset();
      }
    }
    return Error();
  }

  Error Lost(size_t* chosen) const {
    // A deadline run-out is preferred over other causes, and the primary lane over the fallback;
    // both lanes are done here, and the primary, holding at least one address, has set ran_out or
    // first_failure.
    const Failure& f = primary_.ran_out         ? *primary_.ran_out
                       : fallback_.ran_out      ? *fallback_.ran_out
                       : primary_.first_failure ? *primary_.first_failure
                                                : *fallback_.first_failure;
    *chosen = f.index;
    return Error::Fail(f.cause);
  }

  const std::vector<sys::Address>& addresses_;
  const Deadline deadline_;
  ConnectCalls& calls_;
  Lane primary_;
  Lane fallback_;
  Lane* winner_ = nullptr;
};

}  // namespace

// One instance for the whole process; the class holds no fields of its own.
ConnectCalls& SystemConnectCalls() {
  static SystemCalls calls;
  return calls;
}

Error ConnectRace(const std::vector<sys::Address>& addresses, Deadline deadline,
                  ConnectCalls& calls, sys::Handle* socket, size_t* chosen) {
  // The race lives only for this call; its destructor closes any socket not handed out.
  return Race(addresses, deadline, calls).Run(socket, chosen);
}

}  // namespace quillrelay::net
