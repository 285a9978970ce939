# The JDK the system is built and tested with, JUnit 5 from Debian's junit5 package, and the helper
# that registers a JUnit test class as a CTest test running in a JVM process of its own.
find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
include(UseJava)

# JAVA_HOME of the JDK whose javac was found: its jni.h, and its libjvm for the programs that start a
# virtual machine themselves.
get_filename_component(_javac_real ${Java_JAVAC_EXECUTABLE} REALPATH)
get_filename_component(_jdk_bin ${_javac_real} DIRECTORY)
get_filename_component(JDK_HOME ${_jdk_bin} DIRECTORY)
set(JDK_HOME ${JDK_HOME} CACHE PATH "JDK used for the JNI headers, libjvm and the tests")
set(JNI_INCLUDE_DIRS ${JDK_HOME}/include ${JDK_HOME}/include/linux)
set(JVM_LIBRARY ${JDK_HOME}/lib/server/libjvm.so)
set(JAVA_EXE ${JDK_HOME}/bin/java)

set(JUNIT_CONSOLE_JAR /usr/share/java/junit-platform-console-standalone.jar)
if(NOT EXISTS ${JUNIT_CONSOLE_JAR})
  message(FATAL_ERROR "JUnit 5 console launcher not found: install Debian's junit5 package")
endif()

# Environment of every process that runs a JVM loading our libraries. Under the sanitizers the
# runtime must come first in the process, the JVM keeps SIGSEGV for itself, and leak detection is off
# because the JVM never frees much of what it allocates.
set(JVM_TEST_ENV "")
if(SANITIZE)
  # The C++ runtime goes right after it: the sanitizer finds the runtime's throw only if that is
  # loaded when the sanitizer starts, which a plain java process does not do by itself, and a C++
  # exception thrown inside a JNI library would otherwise abort the JVM.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE _stdcxx_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND JVM_TEST_ENV
       "LD_PRELOAD=${_asan_rt}:${_stdcxx_rt}"
       "ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0"
       "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

# add_junit_test(NAME <test> JAR <jar target> CLASS <fully qualified class> [ENV <VAR=value>...])
# Each test class runs in a JVM of its own, because the bridges keep process-wide state (the SDK
# thread, the log routine's logger) that no test can undo.
function(add_junit_test)
  cmake_parse_arguments(T "" "NAME;JAR;CLASS" "ENV" ${ARGN})
  get_target_property(_jar ${T_JAR} JAR_FILE)
  add_test(NAME ${T_NAME}
           COMMAND ${JAVA_EXE} -Xss4m -Xcheck:jni -Djava.library.path=${NATIVE_LIB_DIR}
                   -jar ${JUNIT_CONSOLE_JAR} -cp ${_jar}
                   --select-class ${T_CLASS} --fail-if-no-tests --disable-banner --disable-ansi-colors
                   --details=tree)
  # -Xcheck:jni reports a misused JNI call as a warning and lets the run go on; a warning fails the
  # test all the same.
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${JVM_TEST_ENV};${T_ENV}" LABELS java
                       FAIL_REGULAR_EXPRESSION "WARNING in native method|FATAL ERROR in native method")
endfunction()
