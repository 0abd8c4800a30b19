// The helpers of the tests that drive the program's pages in Chromium are shared from
// tests/support/program_pages.h.
#pragma once

#include "support/program_pages.h"
