// The MPD library in process.
#include <gtest/gtest.h>

#include "library_fixture.h"
