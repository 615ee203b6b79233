// (start-up, tray, texts)
