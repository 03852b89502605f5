// The copies between layouts go a band at a time where the geometry
// allows. The tests' reference build links a file that says false
// instead, so that both forms can be compared on the same inputs.
#include "pixcopy.h"

namespace pixcopy {
extern const bool kBanded = true;
}
