#include "testing/PlatformFixture.h"
