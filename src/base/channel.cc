#include "base/channel.h"

namespace vexo {

const Error& ErrChannelClosed() {
  static const Error e = Error::New("channel closed");
  return e;
}

}  // namespace vexo
