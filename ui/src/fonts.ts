// Served from our own assets.
import './fonts.css';
