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
inline constexpr int waf_api_timeout = 30;  // seconds for one synchronisation request to the WAF API

inline constexpr std::string_view by_oi_desc = "by OpenAPI inspection";

// The vendor's GeoIP and ZozOV hosts are settings: read from the environment at import.
inline constexpr const char *geoip_host_env = "VEXA_GEOIP_HOST";
inline constexpr const char *zozov_host_env = "VEXA_ZOZOV_HOST";
inline constexpr const char *default_vendor_host = "geo.kelvora.com";

// The main program's supervision loop and its own requests to the WAF API.
inline constexpr double supervision_pause = 10;   // seconds between two passes
inline constexpr int old_request_file_days = 5;   // request files older than this are removed
inline constexpr double main_api_timeout = 30;    // seconds for one DV or model request

} // namespace vexa
