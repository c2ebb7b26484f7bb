/*
 * Defines TTdbTreeBase's defaulted destructor out of line.
 */
#include "engine/storage/TdbTreeBase.h"

namespace tdb {

TTdbTreeBase::~TTdbTreeBase() = default;

}  // namespace tdb
