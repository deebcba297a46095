// What outgoing RPC calls add to error reports once reporting is enabled:
// breadcrumbs of each call (never its messages, metadata or error texts) and
// the "sentry-trace" metadata that lets a transfer server's reports join the
// daemon's trace.
#pragma once

#include "transfer/rpc_options.h"

namespace vexo::errorreport {

// A dial option adding the client interceptor (unary and streaming calls
// alike) to connections made with it. The breadcrumbs name the method and
// what happened, never a message's contents, the metadata or an error's
// text; calls on these connections carry no target to scrub.
transfer::DialOption ClientInterceptorOption();

}  // namespace vexo::errorreport
