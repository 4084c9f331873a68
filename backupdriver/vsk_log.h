#pragma once
// Module tag that starts every driver message ("%s: ").
#define DRIVER_NAME "vsk"
