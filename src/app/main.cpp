/*
 * Passes all arguments, program name first, to agentMain and returns its result.
 */
#include "agent/agent_main.h"

int main(int argc, char** argv) { return tovrel::agentMain({argv, argv + argc}); }
