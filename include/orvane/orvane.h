// The whole plugin SDK in one include.
#ifndef ORVANE_ORVANE_H_
#define ORVANE_ORVANE_H_

#include "orvane/common_service.h"
#include "orvane/common_util_service.h"
#include "orvane/config_service.h"
#include "orvane/exception_report_service.h"
#include "orvane/http_service.h"
#include "orvane/ipc_service.h"
#include "orvane/log_service.h"
#include "orvane/path_service.h"
#include "orvane/plugin.h"
#include "orvane/plugin_mgr_service.h"
#include "orvane/ref_counted.h"
#include "orvane/res_monitor_service.h"
#include "orvane/service.h"
#include "orvane/service_provider.h"
#include "orvane/timer_service.h"

#endif  // ORVANE_ORVANE_H_
