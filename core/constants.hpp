// Fixed values of the service: zone lists, limits and texts, in one place.
#pragma once

#include <array>
#include <string_view>

namespace vexa {

inline constexpr std::array<std::string_view, 7> zones = {
    "uri", "args", "ua", "cookie", "referer", "other_headers", "body"};
inline constexpr std::array<std::string_view, 5> b64_zone = {"uri", "args", "cookie",
                                                             "other_headers", "body"};
inline constexpr std::array<std::string_view, 4> kv_zone = {"args", "cookie", "other_headers",
                                                            "body"};

inline constexpr int semaphore_permits_per_cpu = 4;
inline constexpr int ai_processing_timeout = 60;  // one-second polls for an analysis child
inline constexpr int vexa_geoip_resp_timeout = 2; // seconds for one GeoIP lookup
inline constexpr int limit_body = 5120;           // body chunk length for the models
inline constexpr int limit_data_dv = 51200; // longest zone text matched against false positives
inline constexpr int waf_api_timeout = 30; // seconds for one synchronisation request to the WAF API
// How often the watchdog of the HTTP exchanges looks for one whose whole time is up.
inline constexpr double exchange_watch_poll_s = 0.25;
// After a failed download of an item, the pause before the same item is asked for again: the
// first, doubled after each further failure, up to the longest.
inline constexpr double item_retry_first_s = 10;
inline constexpr double item_retry_longest_s = 600;

// Request servers: listen backlogs, the class time-out of the ML and management servers (the
// analysis budget and a half), and the ML handler's waits around its analysis child. The ML
// port's backlog holds a burst of a few thousand connections (the kernel caps every backlog at
// net.core.somaxconn): a connection it cannot hold is reset, which the WAF takes as a failure.
inline constexpr int openapi_server_backlog = 16384;
inline constexpr int ml_server_backlog = 4096;
inline constexpr int mgmt_server_backlog = 4096;
inline constexpr int ad_response_timeout = 90;
// A connection may not hold its thread forever nor grow a message without bound: a peer that
// stays silent this long, or sends more than this, is a receive failure. The idle limit bounds
// one read only, so a peer dribbling a byte now and then is also stopped once the whole message
// has taken longer than the deadline.
inline constexpr double receive_idle_timeout_s = 30.0;
inline constexpr double receive_message_deadline_s = 120.0;
// Connections handled at once per port (a thread and two descriptors each here, a thread in the
// manager process); more wait in the listen backlog. Sized for the WAF's workers.
inline constexpr int ml_connection_cap = 1024;
inline constexpr int openapi_connection_cap = 256;
inline constexpr int mgmt_connection_cap = 64;
inline constexpr double connection_slot_wait_s = 0.5; // the accept loop's own poll interval
inline constexpr int accept_burst_max = 1024;         // connections an accept loop takes at once
// Idle connections a port at its cap has closed for new ones and that are still ending (each
// keeps its thread and descriptors until its error reply is sent): at most so many beyond the
// cap, so the descriptors the service needs stay within its budget.
inline constexpr int closing_connections_max = 64;
// MB of available memory that must be exceeded before a request's analysis, and again before
// each zone's model runs in it.
inline constexpr int min_mem_available = 1024;
inline constexpr int memory_wait_checks = 4;         // failed checks before the answer 4
inline constexpr double memory_wait_pause_s = 10;    // after each failed check
inline constexpr double analysis_poll_s = 1;         // ai_processing_timeout counts these
inline constexpr double child_terminate_grace_s = 5; // after terminate, before kill
// A helper of the analysis children that starts no child on a job for this long is silent: it is
// ended and replaced, and the job goes to the next helper. Waits shortened for tests stop at the
// floor: a new helper's first forks on a busy machine may take a good part of it.
inline constexpr double helper_take_limit_s = 5;
inline constexpr double helper_take_limit_floor_s = 2;
inline constexpr int idle_manager_connections = 64; // kept open for the next request threads
inline constexpr int analysis_children_ahead = 8;   // forked before they are needed, per helper
// Processors whose analyses one helper forks for: a fork of the service costs about a fifth of
// the analysis it is for. An ML server has one helper per so many processors (or part of them).
inline constexpr int processors_per_analysis_helper = 4;
inline constexpr int allocator_arenas = 2; // C allocator arenas per process of the service
// Allocations from this size up are mapped apart in the manager process and unmapped when freed.
inline constexpr int manager_mmap_threshold = 128 * 1024;

inline constexpr std::string_view by_oi_desc = "by OpenAPI inspection";

// Records that the log file cannot take are reported on standard error at most this often.
inline constexpr double log_failure_report_interval_s = 60;

// The vendor's GeoIP and ZozOV hosts are settings: read from the environment at import.
inline constexpr const char *geoip_host_env = "VEXA_GEOIP_HOST";
// A file of certificate authorities that the vendor's GeoIP and ZozOV hosts are checked against
// instead of the default ones: only a local stand-in of those hosts needs it.
inline constexpr const char *vendor_ca_file_env = "VEXA_VENDOR_CA_FILE";
inline constexpr const char *zozov_host_env = "VEXA_ZOZOV_HOST";
inline constexpr const char *default_vendor_host = "geo.kelvora.com";

} // namespace vexa

namespace vexa {

// Exchanges with the WAF API (time-out above) and the vendor's GeoIP and ZozOV endpoints.
inline constexpr int vendor_geo_timeout_s = 5; // GeoIP and ZozOV requests
inline constexpr int vhosts_list_retry_s = 5;  // pause between virtual-host list attempts
inline constexpr int dv_retry_s = 30;          // pause before a DV upload is sent again
inline constexpr int dv_dropped_pause_s = 5;   // pause after a DV record that cannot be sent
// DV records waiting for the sender, at most: about 25 s of a sustained attack's records, a few MB
// in the manager. Records beyond it are dropped and counted (the main program logs the count).
inline constexpr int dv_queue_bound = 4096;
// A sender's run posts a backlog over up to so many kept connections at once, one per so many
// records.
inline constexpr size_t dv_sender_connections = 8;
inline constexpr size_t dv_records_per_connection = 64;
inline constexpr int geoip_cache_expiry_s = 86400; // life of a GeoIP answer in memcached
inline constexpr const char *geoip_cache_host = "127.0.0.1";
inline constexpr int geoip_cache_port = 11211;
inline constexpr double geoip_cache_timeout_s = 0.5; // connect and read, below the GeoIP limit
// The members of a vendor GeoIP answer that a lookup keeps (a membership test, no order).
inline constexpr std::array<const char *, 6> geoip_extract_list = {"cc",      "mobile",  "proxy",
                                                                   "hosting", "crawler", "status"};

} // namespace vexa
