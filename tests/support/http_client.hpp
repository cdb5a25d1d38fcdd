#pragma once
// The HTTP client the integration tests speak to the real server with (cpp-httplib's; the server
// itself is the application's own engine), and the test kit's server fixtures.

#include <httplib.h>

#include "support/testkit.hpp"
