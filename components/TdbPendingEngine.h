#pragma once
// Stand-ins for the table operations of the engine interface whose bodies
// are not built yet: each answers as the interface does for a relation or
// table handle that names nothing. Removed when the real operations are
// built.
#include <cstdint>

#include "engine/session/TdbInterface.h"
#include "engine/session/TdbTableInterface.h"
