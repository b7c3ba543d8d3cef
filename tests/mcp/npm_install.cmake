# Installs tests/mcp's npm packages (exactly as its package-lock.json says) into DIR, once per
# lock file: the MCP SDK client and the conformance suite the MCP tests run. Without npm, or when
# the registry cannot be reached, it says so in one line and succeeds; the tests that need the
# packages then skip (they are a network download, not a Debian package).
#
#   cmake -DSOURCE=<tests/mcp> -DDIR=<build>/mcp-node -DNPM=<npm or empty> -P npm_install.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT NPM)
  message(STATUS "no npm: the MCP client tests will be skipped")
  return()
endif()
file(MAKE_DIRECTORY "${DIR}")
set(stamp "${DIR}/node_modules/.installed-lock.json")
if(EXISTS "${stamp}")
  file(READ "${stamp}" had)
  file(READ "${SOURCE}/package-lock.json" want)
  if(had STREQUAL want)
    return()
  endif()
endif()
file(COPY "${SOURCE}/package.json" "${SOURCE}/package-lock.json" DESTINATION "${DIR}")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE "${DIR}/node_modules")
  message(WARNING "npm ci failed in ${DIR} (${rc}): the MCP client tests will be skipped")
  return()
endif()
file(COPY_FILE "${SOURCE}/package-lock.json" "${stamp}")
