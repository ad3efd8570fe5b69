# Runs the configure-time check of a supplied grammar file on MEMBER, expecting the slot
# EXPECTED: cmake -DMEMBER=… -DEXPECTED=… -DMODULES=<cmake folder> -P CheckGrammarMember.cmake
list(APPEND CMAKE_MODULE_PATH "${MODULES}")
include(TextnormGrammars)
textnorm_check_grammar_member("${MEMBER}" "${EXPECTED}")
message(STATUS "accepted ${MEMBER} as ${EXPECTED}")
