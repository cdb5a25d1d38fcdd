#include "classes/instructor.hpp"

namespace tw::instructor {

// FIXME: school detection (scan workers, AI guess, ratings-service confirmation, school_auto
// cache) is not built yet; the connection and settings routes already call this seam.
void kick_detect_school(std::int64_t /*user_id*/) {}

}  // namespace tw::instructor
