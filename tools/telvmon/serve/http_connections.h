// The server's table of open connections: how many there are, how many each peer address holds,
// and which of them are idle (waiting for the first byte of a request, fresh or kept alive),
// longest idle first. When a new connection finds the table full, or its peer at its own limit,
// the longest-idle connection (of that peer, when the peer is at its limit) is closed to make
// room; only when none is idle is the new connection refused. So connections that ask once and
// then sit idle cannot lock a scraper out. Used on the server's I/O thread only: no locks.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>

namespace telvmon {

class HttpSession;

// Why a connection was closed without being served, or an accept failed: the labels of
// telv_http_connections_refused_total.
enum class ConnectionDrop : uint8_t {
  kTableFull,    // every connection busy with a request, the table full
  kPeerLimit,    // every connection of the peer busy with a request, the peer at its limit
  kEvicted,      // an idle connection closed to make room for a new one
  kAcceptError,  // accept failed (out of file descriptors or memory)
};
constexpr size_t kRefusalKinds = 4;
// The label of each kind, in the enum's order.
constexpr const char* kRefusalNames[kRefusalKinds] = {"table_full", "peer_limit", "evicted",
                                                      "accept_error"};

class ConnectionTable {
 public:
  ConnectionTable(size_t max_connections, size_t max_per_peer)
      : max_(max_connections), max_per_peer_(max_per_peer) {}

  // A connection accepted from `peer`: true when it may join, after closing an idle one to make
  // room if it must (`*evicted` true then); false, with the reason, when no room can be made.
  bool Admit(const boost::asio::ip::address& peer, bool* evicted, ConnectionDrop* why);
  // Closes the longest-idle connection (out of descriptors). False when none is idle.
  bool EvictLongestIdle();

  // Called by each connection: it joins once admitted, leaves when it closes, and says when it
  // starts and stops waiting for a request.
  void Join(HttpSession* session, const boost::asio::ip::address& peer);
  void Leave(HttpSession* session);
  void SetIdle(HttpSession* session, bool idle);

  size_t size() const { return count_; }

  // What the table keeps in each connection.
  struct Membership {
    bool joined = false;
    bool idle = false;
    boost::asio::ip::address peer;
    std::list<HttpSession*>::iterator idle_at;
  };

 private:
  void Evict(HttpSession* victim);

  size_t max_;
  size_t max_per_peer_;
  size_t count_ = 0;
  std::map<boost::asio::ip::address, size_t> per_peer_;
  std::list<HttpSession*> idle_;  // longest idle first
};

}  // namespace telvmon
