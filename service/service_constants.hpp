// Fixed values of the main program: the machine's paths, the settings read from the environment,
// the waits of start-up and the log file's rotation, in one place.
#pragma once

namespace vexa {

// Paths of the machine. Every one is read or written through rooted().
inline constexpr const char *log_file_path = "/var/log/kwaf/vexa.log";
inline constexpr const char *machine_id_path = "/etc/machine-id";
inline constexpr const char *os_release_path = "/etc/os-release";
inline constexpr const char *conf_base_path = "/etc/nginx/kwaf";
inline constexpr const char *freebsd_conf_base_path = "/usr/local/etc/nginx/kwaf";
inline constexpr const char *freebsd_machine_id_path = "/var/lib/dbus/machine-id";

// Settings of the service, from its environment; none of them is ever logged.
inline constexpr const char *root_env = "VEXA_ROOT";           // test seam: prefix of every path
inline constexpr const char *key_env = "VEXA_LIC_KEY";         // the installation key
inline constexpr const char *geo_token_env = "VEXA_GEO_TOKEN"; // the GeoIP token
// The most a model archive may unpack to, in bytes; larger archives are refused.
inline constexpr const char *models_max_bytes_env = "VEXA_MODELS_MAX_BYTES";
inline constexpr long long models_max_bytes_default = 1LL << 30;

// The log file.
inline constexpr long log_max_bytes = 52428800;
inline constexpr int log_backup_count = 5;
inline constexpr const char *log_format = "%(asctime)s %(name)-12s %(levelname)-8s %(message)s";

// Waits of start-up, in seconds (each goes through wait_seconds).
inline constexpr double restart_pause = 5;
inline constexpr double kwaf_conf_poll = 10;
inline constexpr double port_probe_pause = 3;

// How long an orderly stop lets the connections being served end before the process does.
inline constexpr double stop_grace_s = 5;

// The exit status of a service whose manager process ended, for its service manager to act on.
inline constexpr int manager_lost_exit_code = 1;

// The hourly block of the supervision loop.
inline constexpr int hourly_period = 3600;

// The main program's supervision loop and its own requests to the WAF API.
inline constexpr double supervision_pause = 10; // seconds between two passes
inline constexpr int old_request_file_days = 5; // request files older than this are removed
inline constexpr double main_api_timeout = 30;  // seconds for one DV or model request

// DV records dropped by the full queue are logged at most once in this many seconds.
inline constexpr double dv_drops_log_period_s = 60;

} // namespace vexa
