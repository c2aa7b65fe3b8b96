#include "evidence/gathering.hpp"

namespace qeb {

Result<GatheredMaterial> gather_validation_material(ByteView /*token*/,
                                                    const TrustRoots& /*trust_roots*/,
                                                    const GatheringSources& /*sources*/,
                                                    long long /*now_seconds*/) {
  return fail("gathering validation material is not built yet");
}

}  // namespace qeb
