#include "serve/http_connections.h"

#include "serve/http_session.h"

namespace telvmon {

bool ConnectionTable::Admit(const boost::asio::ip::address& peer, bool* evicted,
                            ConnectionDrop* why) {
  *evicted = false;
  const auto held = per_peer_.find(peer);
  if (held != per_peer_.end() && held->second >= max_per_peer_) {
    // The peer's own longest-idle connection makes room: its other peers lose nothing.
    for (HttpSession* session : idle_) {
      if (session->membership().peer == peer) {
        Evict(session);
        *evicted = true;
        return true;
      }
    }
    *why = ConnectionDrop::kPeerLimit;
    return false;
  }
  if (count_ < max_) return true;
  if (EvictLongestIdle()) {
    *evicted = true;
    return true;
  }
  *why = ConnectionDrop::kTableFull;
  return false;
}

bool ConnectionTable::EvictLongestIdle() {
  if (idle_.empty()) return false;
  Evict(idle_.front());
  return true;
}

void ConnectionTable::Evict(HttpSession* victim) {
  // Out of the table at once, so that the new connection takes its place now; the socket is
  // closed, and the session ends when its pending read returns.
  Leave(victim);
  victim->Close();
}

void ConnectionTable::Join(HttpSession* session, const boost::asio::ip::address& peer) {
  Membership& m = session->membership();
  m.joined = true;
  m.peer = peer;
  ++count_;
  ++per_peer_[peer];
}

void ConnectionTable::Leave(HttpSession* session) {
  Membership& m = session->membership();
  if (!m.joined) return;
  SetIdle(session, false);
  m.joined = false;
  --count_;
  const auto held = per_peer_.find(m.peer);
  if (held != per_peer_.end() && --held->second == 0) per_peer_.erase(held);
}

void ConnectionTable::SetIdle(HttpSession* session, bool idle) {
  Membership& m = session->membership();
  if (!m.joined || m.idle == idle) return;
  m.idle = idle;
  if (idle)
    m.idle_at = idle_.insert(idle_.end(), session);
  else
    idle_.erase(m.idle_at);
}

}  // namespace telvmon
