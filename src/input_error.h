// The error that refuses a call's arguments, with the message the user sees, and the radius check two phases share.
#ifndef QUILLMAR_INPUT_ERROR_H
#define QUILLMAR_INPUT_ERROR_H

#include <stdexcept>

namespace quillmar {

// A check of the call's arguments failed; what() is the message the user
// sees, lower case without a final full stop.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws InputError unless radius >= 0: a negative radius would invert every
// window.
inline void check_radius(int radius) {
  if (radius < 0) {
    throw InputError("radius must not be negative");
  }
}

}  // namespace quillmar

#endif
