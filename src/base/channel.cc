/*
 * Defines the shared error that operations on a closed channel return.
 */
#include "base/channel.h"

namespace vexo {

const Error& ErrChannelClosed() {
  static const Error& e = Immortal(Error::Fixed("ErrChannelClosed", "channel closed"));
  return e;
}

}  // namespace vexo
