#include "agent.h"

int main(int argc, char** argv) {
    agent_main(argc, argv, AgentDeps::real());
}
