#include "daemon/file_transfer_service.h"

#include "daemon/status.h"

namespace vexo::daemon {

namespace pb = vexo::transfer_util::src;

grpc::Status FileTransferServer::CancelAll(grpc::ServerContext*, const Empty*, Empty*) {
  return NotImplemented("CancelAll");
}
grpc::Status FileTransferServer::CancelByFilter(grpc::ServerContext*,
                                                const pb::TransferItemMetadata*, Empty*) {
  return NotImplemented("CancelByFilter");
}
grpc::Status FileTransferServer::CancelTransfer(grpc::ServerContext*,
                                                grpc::ServerReader<TransferItem>*, Empty*) {
  return NotImplemented("CancelTransfer");
}
grpc::Status FileTransferServer::DownloadFile(
    grpc::ServerContext*, grpc::ServerReaderWriter<TransferItem, VexoFileData>*) {
  return NotImplemented("DownloadFile");
}
grpc::Status FileTransferServer::PauseTransfer(grpc::ServerContext*,
                                               grpc::ServerReader<TransferItem>*, Empty*) {
  return NotImplemented("PauseTransfer");
}
grpc::Status FileTransferServer::ResumeTransfer(grpc::ServerContext*,
                                                grpc::ServerReader<TransferItem>*, Empty*) {
  return NotImplemented("ResumeTransfer");
}
grpc::Status FileTransferServer::SetConfig(grpc::ServerContext*, const pb::VexoTUConfig*,
                                           Empty*) {
  return NotImplemented("SetConfig");
}
grpc::Status FileTransferServer::SetURLs(grpc::ServerContext*,
                                         grpc::ServerReader<pb::VexoServer>*, Empty*) {
  return NotImplemented("SetURLs");
}
grpc::Status FileTransferServer::Subscribe(grpc::ServerContext*, const Empty*,
                                           grpc::ServerWriter<pb::TransferItemProgress>*) {
  return NotImplemented("Subscribe");
}
grpc::Status FileTransferServer::UploadFile(
    grpc::ServerContext*, grpc::ServerReaderWriter<TransferItem, VexoFileData>*) {
  return NotImplemented("UploadFile");
}

}  // namespace vexo::daemon
