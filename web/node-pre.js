// The node command line names itself as the native program does, by the first word it was
// started with: the script's path as given, or the name node itself was started under when
// that is not node (exec -a, as the tests start it).
if (typeof process === 'object' && process.argv0 && !/(^|\/)(node|nodejs)$/.test(process.argv0)) {
  Module['thisProgram'] = process.argv0;
}

// The host's environment (TMPDIR for the temporary files), as a native program has it.
Module['preRun'] = [function () {
  for (var key in process.env) ENV[key] = process.env[key];
}];
