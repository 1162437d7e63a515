#pragma once
// The shared records and the free helpers of namespace utils, for code that
// wants all of them: each lives in a header of its own.

#include "codec.h"     // fingerprint texts and packed fingerprints to records and back
#include "h5_utils.h"  // HDF5 helpers and the process-wide HDF5 lock
#include "messages.h"  // progress lines and warnings
#include "records.h"   // plain records of bins in memory
