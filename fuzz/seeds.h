// The fuzzer's seed corpus: small well-formed VOC files, one for each way
// the loader can walk a file, so that mutation starts from inputs that reach
// every block type, the conversion and the staging-buffer flushes.
#pragma once

#include <string>
#include <utility>
#include <vector>

std::vector<std::pair<std::string, std::string>> Seeds();  // name, file
