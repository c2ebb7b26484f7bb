#include "engine/index/TdbTreeBase.h"

namespace tdb {

TTdbTreeBase::~TTdbTreeBase() = default;

}  // namespace tdb
