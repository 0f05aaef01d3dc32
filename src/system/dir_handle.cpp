/*
 * Turns the values of `DirHandleErrc` into `std::error_code`s with a category and message texts of
 * their own; a number outside the enum still gets a general text.
 */
#include "system/dir_handle.h"

namespace velmora::system {
namespace {

class DirHandleCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dir_handle"; }
  std::string message(int value) const override {
    switch (static_cast<DirHandleErrc>(value)) {
      case DirHandleErrc::UntrustedLink:
        return "a symbolic link on the way could have been placed by another user";
      case DirHandleErrc::LinkNotFollowed:
        return "a symbolic link on the way is not followed";
      case DirHandleErrc::OutsideDirectory:
        return "the path leaves the directory it is reached from";
    }
    return "refused path";
  }
};

}  // namespace

const std::error_category& dir_handle_category() {
  // Error categories compare by address, so codes made in different places are equal only because
  // they share this one object.
  static const DirHandleCategory category;
  return category;
}

std::error_code make_error_code(DirHandleErrc e) {
  return {static_cast<int>(e), dir_handle_category()};
}

}  // namespace velmora::system
