# The tests of the Windows build, run under Wine (the toolchain's emulator).

# GoogleTest's header is most of the compile time of each test source with
# the cross compiler: it is precompiled once.
target_precompile_headers(qir_tests PRIVATE <gtest/gtest.h>)

# Every program start under Wine costs: the suite runs as a few shards of
# the one test program rather than one process per test.
set(QIR_TEST_SHARDS 2)
math(EXPR QIR_LAST_SHARD "${QIR_TEST_SHARDS} - 1")
foreach(shard RANGE ${QIR_LAST_SHARD})
  add_test(NAME qir_tests_shard${shard} COMMAND qir_tests --gtest_brief=1 --gtest_filter=-StressTest.*)
  set_tests_properties(qir_tests_shard${shard} PROPERTIES
    ENVIRONMENT "GTEST_TOTAL_SHARDS=${QIR_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
endforeach()
# The stress test on its own, as on Linux (its late answers are timed).
add_test(NAME qir_tests_stress COMMAND qir_tests --gtest_brief=1 --gtest_filter=StressTest.*)
set_tests_properties(qir_tests_stress PROPERTIES RUN_SERIAL TRUE)

# The export table of both DLLs: the 34 kq_ functions numbered 1 to 34 in
# the byte order of their names, then the library's own functions.
set(QIR_OWN_EXPORTS qir_list_readers qir_strerror qir_version)  # ordinals 35, 36, 37
foreach(lib qir qir_sim)
  add_test(NAME exports_${lib}
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_exports_windows.sh $<TARGET_FILE:${lib}>
                   ${PROJECT_SOURCE_DIR}/tools/qir/exports.inc ${QIR_OWN_EXPORTS})
  set_tests_properties(exports_${lib} PROPERTIES ENVIRONMENT "OBJDUMP=${CMAKE_OBJDUMP}")
endforeach()

# The tool as an application starts it.
add_test(NAME tool_version COMMAND qir_tool --simulate version)
set_tests_properties(tool_version PROPERTIES PASS_REGULAR_EXPRESSION "text: +QIR-SIM V1\\.0")
add_test(NAME tool_list COMMAND qir_tool --simulate list)
set_tests_properties(tool_list PROPERTIES PASS_REGULAR_EXPRESSION "port 100: 1212:1212 answering")
add_test(NAME tool_demo COMMAND qir_tool demo)
set_tests_properties(tool_demo PROPERTIES PASS_REGULAR_EXPRESSION "Done: [0-9]+ steps")
# --simulate=FILE keeps the card from one run to the next, and m1 dump
# replaces an existing file: a block written in one run is in the dump of
# the next, which the third loads as its card.
set(QIR_TOOL_STATE ${CMAKE_CURRENT_BINARY_DIR}/tool-state)
set(QIR_TOOL_KEY --key A:FFFFFFFFFFFF)
add_test(NAME tool_state_clean COMMAND
         sh -c "rm -rf '${QIR_TOOL_STATE}' && mkdir '${QIR_TOOL_STATE}' && echo old > '${QIR_TOOL_STATE}/dump.mfd'")
add_test(NAME tool_state_write COMMAND qir_tool --simulate=state.mfd m1-write 4 00112233445566778899AABBCCDDEEFF ${QIR_TOOL_KEY})
add_test(NAME tool_state_dump COMMAND qir_tool --simulate=state.mfd m1 dump -o dump.mfd)
add_test(NAME tool_state_read COMMAND qir_tool --simulate --card dump.mfd m1-read 4 ${QIR_TOOL_KEY})
set_tests_properties(tool_state_write tool_state_dump tool_state_read PROPERTIES WORKING_DIRECTORY ${QIR_TOOL_STATE})
set_tests_properties(tool_state_write PROPERTIES DEPENDS tool_state_clean)
set_tests_properties(tool_state_dump PROPERTIES DEPENDS tool_state_write)
set_tests_properties(tool_state_read PROPERTIES DEPENDS tool_state_dump
  PASS_REGULAR_EXPRESSION "block 4: 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF")

# A capture through qir_sim.dll (QIR_CAPTURE, set by --capture), replayed
# (QIR_REPLAY, set by --replay) into the same dump.
add_test(NAME tool_capture COMMAND qir_tool --simulate --capture dump.pcapng m1 dump -o captured.mfd)
add_test(NAME tool_replay COMMAND qir_tool --replay dump.pcapng m1 dump -o replayed.mfd)
add_test(NAME tool_replay_same COMMAND cmp captured.mfd replayed.mfd)
set_tests_properties(tool_capture tool_replay tool_replay_same PROPERTIES WORKING_DIRECTORY ${QIR_TOOL_STATE})
set_tests_properties(tool_capture PROPERTIES DEPENDS tool_state_clean)
set_tests_properties(tool_replay PROPERTIES DEPENDS tool_capture FAIL_REGULAR_EXPRESSION "qir replay:")
set_tests_properties(tool_replay_same PROPERTIES DEPENDS tool_replay)

add_subdirectory(wine)
