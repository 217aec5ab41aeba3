"""End-to-end test harness for duvuzo: the daemon under test, its clients and a mock provider."""
