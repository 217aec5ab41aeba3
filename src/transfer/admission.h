// The admission rule for provider transfers: how many transfers of one host libcurl is given
// at once, so that none waits in libcurl's pending list. Header only, no dependencies: the
// benchmark's direct client applies the same rule.
#ifndef DUVUZO_TRANSFER_ADMISSION_H
#define DUVUZO_TRANSFER_ADMISSION_H

/// Connection limits of the multi handle, and the HTTP/2 streams one connection carries.
inline constexpr int max_host_connections = 5;
inline constexpr int max_total_connections = 50;
inline constexpr int streams_per_connection = 100;

/// Load of one host as admission sees it.
struct host_load {
  int running = 0;           ///< transfers handed to libcurl
  bool multiplexed = false;  ///< the host speaks HTTP/2 (or 3): streams share connections
};

/// Connections that `load` occupies: one per transfer, or one per streams_per_connection
/// transfers on a multiplexing host.
inline int connections_needed(host_load load) {
  if (load.running <= 0) return 0;
  if (!load.multiplexed) return load.running;
  return (load.running + streams_per_connection - 1) / streams_per_connection;
}

/// True when one more transfer fits the host's limit and, with `total` connections occupied
/// by every host, the overall one.
inline bool may_admit(host_load load, int total) {
  const int now = connections_needed(load);
  const int after = connections_needed({load.running + 1, load.multiplexed});
  return after <= max_host_connections && total - now + after <= max_total_connections;
}

#endif  // DUVUZO_TRANSFER_ADMISSION_H
