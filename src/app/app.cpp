// The entry point's building blocks live here as the command line grows.
