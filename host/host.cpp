// The host layer: simulated firmware around the driver core (see host/*.h).
