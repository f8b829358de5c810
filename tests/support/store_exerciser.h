// ExerciseStore: opens an arbitrary store image and runs every read operation
// of the store subsystem over it: ScanStore, the record walks, every per-record
// reader, lookups, reads, one-store enumeration, and, with the image as the main
// store of a driver (plus its "StdDefaults" view when it has one, and an empty
// volatile store), the NameIndex, FindVariable, GetVariable and
// GetNextVariableName, with and without the index.
//
// Used by the hostile-image tests and the fuzz target: run under
// AddressSanitizer over an image allocated with its exact size, any read outside
// the image is reported.  A walk that does not end is reported by abort().
// No gtest dependency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ExerciseResult {
  size_t wellFormedRecords = 0;          // records the NextRecord walk reached
  size_t liveHeads = 0;                  // heads the NextVariable walk reached
  std::vector<std::u16string> names;     // NextVariableNameInStore, in order
  std::vector<std::u16string> driverNames;  // GetNextVariableName over the driver's list
};

ExerciseResult ExerciseStore(uint8_t* image, size_t size, uint32_t headerSize, uint8_t kind);
