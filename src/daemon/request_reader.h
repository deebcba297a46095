// Requests of the local server's streaming calls, received as bytes and
// parsed here: the framework's typed reader reports a request it cannot
// parse exactly as it reports the end of the stream, so the caller would
// never learn that its request was refused.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/method_handler.h>

#include <functional>

#include "base/context.h"
#include "base/result.h"

namespace vexo::daemon {

// Parses one received request into req. Fails with INTERNAL and the text
// "could not parse request as <full type name>", which is what the call
// ends with, when the bytes are not a valid req (for instance a string
// that is not UTF-8, or groups nested past the parser's depth limit).
Error ParseRequest(grpc::ByteBuffer* raw, google::protobuf::MessageLite* req);

// Reads the next request of the stream (anything with the framework's
// Read(grpc::ByteBuffer*)) into req: true for a request, false at the end of
// the stream. Fails with ErrCanceled() when the client cancelled the call,
// or with ParseRequest's error. After false or a failure nothing more is to
// be read. Beware that the Result itself converts to true whenever it is
// not a failure: test *result for the request.
template <typename Stream>
Result<bool> ReadRequest(grpc::ServerContext* gctx, Stream* stream,
                         google::protobuf::MessageLite* req) {
  grpc::ByteBuffer raw;
  if (!stream->Read(&raw)) {
    // Read fails both at the end of the stream and when the call is cancelled.
    if (gctx->IsCancelled()) return ErrCanceled();
    return false;
  }
  RETURN_IF_ERROR(ParseRequest(&raw, req));
  return true;
}

// A handler for Service::MarkMethodStreamed that serves a bidirectional
// method of `server` with `fn`, which takes the requests as bytes. The
// service keeps the typed form of the method, never called, in view with a
// using-declaration, since hiding a virtual function is flagged.
template <typename Server, typename Resp>
grpc::internal::MethodHandler* RawBidiHandler(
    grpc::Status (Server::*fn)(grpc::ServerContext*,
                               grpc::ServerReaderWriter<Resp, grpc::ByteBuffer>*),
    Server* server) {
  return new grpc::internal::BidiStreamingHandler<Server, grpc::ByteBuffer, Resp>(std::mem_fn(fn),
                                                                                  server);
}

}  // namespace vexo::daemon
