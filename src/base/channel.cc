#include "base/channel.h"

namespace vexo {

const Error& ErrChannelClosed() {
  static const Error& e = Immortal(Error::New("channel closed"));
  return e;
}

}  // namespace vexo
