// The probe's operations on the update-server services: the exception report service and
// the HTTP service (README.md lists them). They call the services synchronously, on the
// thread that dispatches the request.
#ifndef ORVANE_PLUGINS_PROBE_PROBE_UPDATE_OPS_H_
#define ORVANE_PLUGINS_PROBE_PROBE_UPDATE_OPS_H_

namespace probe {

class ProbeOps;

// Adds "report_error", "report_kill", "set_extra_info", "http_get", "http_post", "download",
// "download_if_changed", "naked_download", "redirect", "download_redirect" and
// "download_records" to `ops`.
void AddUpdateOps(ProbeOps& ops);

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_UPDATE_OPS_H_
