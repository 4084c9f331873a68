#pragma once
// Section markers of init and exit code; the stand-in keeps all code resident. The host C and C++
// libraries use `__init` and `__exit` as member names, so their headers come in first, before
// these empty macros exist.
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#define __init
#define __exit
#define __initdata
#define __exitdata
#include <linux/module.h>
