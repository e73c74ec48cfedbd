// The CPU device layer as the core sees it: the runtime API and kernel support.
#pragma once

#include "cpu_device/kernel.h"
#include "cpu_device/runtime.h"
