// Keeping one configuration item in step with the WAF API: the hash poll, the download of the
// item's data, its conversion into file content and putting that content in place.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Builds the expressions of the settings conversion; called at import.
void prepare_item_sync();

// Downloads one item, converts the answer and puts the content in place. Every failure is logged;
// true when the content is in place.
bool download_item(py::handle url, py::handle fname, py::handle fdir, py::handle auth_data,
                   py::handle headers, py::handle proxies, py::handle log);

// The bound download: download_item, with its outcome reported through the log only.
void pel_openapi_nginx_get_data(py::object url, py::object fname, py::object fdir,
                                py::object auth_data, py::object headers, py::object proxies,
                                py::object log);

// The item's current hash as the WAF API reports it: the hash as text, "none", false, or None
// when there is no URL to ask.
py::object pel_openapi_nginx_get_hash(py::object url, py::object auth_data, py::object headers,
                                      py::object proxies, py::object log, py::object debug);

// One synchronisation step of one item: the current hash when it is known and the item's content
// matches it, false otherwise (the caller keeps its stored hash and asks again on its next pass).
// After a failed download the same hash is downloaded again only once a pause is over, 10 s
// doubling up to 10 min (scaled by wait_scale); a new hash or a success ends the pause.
py::object pel_openapi_nginx_processing(py::object last_hash, py::object fname, py::object fdir,
                                        py::object url, py::object key, py::object headers,
                                        py::object api_proxy, py::object log, py::object debug);

} // namespace vexa
