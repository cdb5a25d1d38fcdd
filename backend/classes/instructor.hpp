#pragma once
// Instructor resolution and school detection for the class scan.

#include <cstdint>

namespace tw::instructor {

// Starts the detection of the student's school from the Canvas address in the background and
// returns at once.
void kick_detect_school(std::int64_t user_id);

}  // namespace tw::instructor
