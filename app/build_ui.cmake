# Builds the interface project: `cmake -DUI=<ui folder> -DNPM=<npm> -DSTAMP=<file> -P build_ui.cmake`.
# Installs the packages of the lock file when they are missing or older than it, runs the
# build, and touches the stamp that the embedded files depend on.
if(NOT EXISTS ${UI}/node_modules/.package-lock.json
   OR ${UI}/package-lock.json IS_NEWER_THAN ${UI}/node_modules/.package-lock.json)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI}
    RESULT_VARIABLE status)
  if(status)
    message(FATAL_ERROR "npm ci failed in ${UI}")
  endif()
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI} RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "the interface's build failed in ${UI}")
endif()
file(TOUCH ${STAMP})
