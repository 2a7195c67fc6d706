# Test and demo builds run the agent against the local service replica
# (tests/testbed). The real proxy core cannot be installed on these machines,
# so the testbed's stand-in, which drives Debian's v2ray, is placed where the
# agent looks for the core: beside its executable as xray-<arch>.
if(APPLE)
  set(QUORREL_XRAY_STANDIN_DEFAULT OFF)
else()
  set(QUORREL_XRAY_STANDIN_DEFAULT ON)
endif()
option(QUORREL_XRAY_STANDIN "Place the testbed's proxy-core stand-in beside the agent"
       ${QUORREL_XRAY_STANDIN_DEFAULT})

if(QUORREL_XRAY_STANDIN)
  set(QUORREL_XRAY_STANDIN_SOURCE "${CMAKE_SOURCE_DIR}/tests/testbed/xray-standin")
  set(QUORREL_XRAY_STANDIN_OUTPUT "${CMAKE_BINARY_DIR}/xray-${QUORREL_ARCH}")
  add_custom_command(
    OUTPUT "${QUORREL_XRAY_STANDIN_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E copy "${QUORREL_XRAY_STANDIN_SOURCE}"
            "${QUORREL_XRAY_STANDIN_OUTPUT}"
    DEPENDS "${QUORREL_XRAY_STANDIN_SOURCE}"
    COMMENT "Placing the proxy-core stand-in as xray-${QUORREL_ARCH}")
  add_custom_target(xray_standin ALL DEPENDS "${QUORREL_XRAY_STANDIN_OUTPUT}")
  # Whoever builds the agent can run it: the demo builds only this target.
  add_dependencies(quorrel_agent xray_standin)
endif()
