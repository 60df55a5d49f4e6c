// Why a hang of the synchronous-send mode is latent: the cycle runs through a standard send that
// the mode made synchronous, or a collective that it made wait for all members, and so the
// program relies on what the MPI standard does not promise. Told with the calls in the order
// each rank of the cycle makes them.
#pragma once

#include <string>
#include <vector>

#include "wait_for.h"

namespace latent_hang {

// The account of `cycle`, whose ranks' waits are among `waits`: empty when it runs through no
// call that the mode changed, or through a wait that any of several ranks would end.
std::string explain(const wait_for::Cycle& cycle, const std::vector<wait_for::Wait>& waits);

}  // namespace latent_hang
