# Runs `npm ci` in the viewer's web folder for the build, failing with a message
# that says what to do. Called as: cmake -DNPM=<npm> -DWEB_DIR=<web> -P npm_ci.cmake
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lumra: `npm ci` in ${WEB_DIR} failed (${result}), so the viewer page cannot be built. "
    "It needs the npm registry once; run it by hand when the network is back (scripts/setup does), or "
    "configure with -DLUMRA_BUILD_WEB=OFF to build a program whose viewer has no page.")
endif()
