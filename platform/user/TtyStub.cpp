/*
 * Supplies a make_tty_backend that makes no backend and returns null.
 */
#include "Backend.h"
namespace win16::user {
std::unique_ptr<Backend> make_tty_backend() { return nullptr; }
}
