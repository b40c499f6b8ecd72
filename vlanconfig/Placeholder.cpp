// Placeholder: the driver.
