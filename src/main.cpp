// The wiring: the machine's time and the HTTPS component, given to the agent.
#include "agent.h"
#include "backend/https_client.h"

AgentDeps AgentDeps::real() {
    AgentDeps deps;
    deps.time = TimeSource::real();
    deps.set_info = SetInfo;
    deps.https_post = PostToMorvaneWithOutcome;
    deps.last_post_failure = LastMorvaneFailure;
    deps.handle_signals = true;
    return deps;
}

int main(int argc, char** argv) {
    agent_main(argc, argv, AgentDeps::real());
}
