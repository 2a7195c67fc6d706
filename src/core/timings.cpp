/*
 * Builds the one Timings on first use and shares it by reference.
 */
#include "core/timings.h"

namespace quorrel {

Timings& timings() {
  static Timings value;
  return value;
}

}  // namespace quorrel
