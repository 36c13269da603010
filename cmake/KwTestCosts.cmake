# Read by CTest (not by CMake) in every folder with a GoogleTest binary, after its suites are
# added. CTest starts the tests of highest cost first; without it, a fresh build folder runs them
# in the order they are listed, and a long suite listed late runs on alone at the end while the
# other cores idle. The costs are rough seconds on a loaded machine. Once a run has finished,
# CTest keeps the measured times (Testing/Temporary/CTestCostData.txt) and orders by those.
# Names not in the folder at hand are passed over.
set_tests_properties(ThreeDevices ApplyConvergence PROPERTIES COST 500)
set_tests_properties(PairFrameCodecTest PROPERTIES COST 130)
set_tests_properties(Spake2InteropTest JsInterop BridgeServerTest RelaySyncCommands PROPERTIES COST 60)
set_tests_properties(CborInterop RelayPairingRoadTest BreachCheck PROPERTIES COST 40)
